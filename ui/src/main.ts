import { mount, unmount } from 'svelte';
import ClientPage from './components/ClientPage.svelte';
import './app.css';

const page = mount(ClientPage, { target: document.body });
// Unmounting ends the page's subscriptions with the shell before it goes
// (a page kept for going back to may come back, and keeps them).
addEventListener('pagehide', (event) => event.persisted || unmount(page));
